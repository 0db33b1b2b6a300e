# The desktop application's QtTest suites: one program per folder named gui_*, every .cpp of the
# folder in it, linked with qv_gui and the shared main of gui_common. ctest runs them on Qt's
# offscreen platform, each with a temporary home (the main makes it). Test code leaves the
# undefined-behaviour checks out, as the Boost.Test suites do (tests/CMakeLists.txt).
# gui_common also holds the fake local REST server that the suites share.
add_library(qv_gui_test_main OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/GuiTestMain.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/FakeRestServer.cpp ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/TestKeyring.cpp)
set_target_properties(qv_gui_test_main PROPERTIES AUTOMOC ON)
target_include_directories(qv_gui_test_main PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/gui_common ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qv_gui_test_main PUBLIC qv_gui Qt5::Test Qt5::Gui Qt5::Widgets)

# Qt's offscreen platform leaks its screen; the suppression needs whole allocation stacks to see it.
set(QV_GUI_TEST_ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR}"
  "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:fast_unwind_on_malloc=0"
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui_common/lsan.supp"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# Runs a desktop test on a virtual screen and/or a private session bus, failing by name when a
# program for that is missing.
set(QV_DESKTOP_SESSION ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/desktop-session.sh)

# qv_gui_test_suite(name folder): the program test_<name>, built in a folder of its own
# (tests/<name>/), registered with ctest as test_<name>.
function(qv_gui_test_suite name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  add_executable(test_${name} ${sources})
  set_target_properties(test_${name} PROPERTIES AUTOMOC ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
  target_link_libraries(test_${name} PRIVATE qv_gui_test_main qv_gui Qt5::Test)
  add_test(NAME test_${name} COMMAND test_${name})
  set_tests_properties(test_${name} PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT_unit}
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT}"
    FAIL_REGULAR_EXPRESSION "ERROR: AddressSanitizer;ERROR: LeakSanitizer;: runtime error: ")
endfunction()

file(GLOB gui_suites LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gui_*)
foreach(dir ${gui_suites})
  get_filename_component(suite ${dir} NAME)
  file(GLOB has_sources ${dir}/*.cpp)
  if(IS_DIRECTORY ${dir} AND has_sources AND NOT suite STREQUAL "gui_common")
    qv_gui_test_suite(${suite} ${dir})
  endif()
endforeach()

# qv_gui_real_daemon(target): the suite starts daemons the way the application does,
# <applicationName>-Core beside the program: the real program lies there under the name
# Quovane-Core and runs against the emulator (the integration suites' fixture).
# The emulator fixture of the suites that start the real daemon, compiled once for all of them.
add_library(qv_gui_emulator_fixture OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/common/EmulatorFixture.cpp)
target_include_directories(qv_gui_emulator_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(qv_gui_emulator_fixture PUBLIC Boost::filesystem fmt::fmt nlohmann_json::nlohmann_json OpenSSL::SSL)

function(qv_gui_real_daemon target)
  target_link_libraries(${target} PRIVATE qv_gui_emulator_fixture)
  add_dependencies(${target} quovane)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:${target}>/Quovane-Core
    COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:quovane> $<TARGET_FILE_DIR:${target}>/Quovane-Core
    VERBATIM)
endfunction()

# The platform suite also has stub daemons beside it (copied first, so the real one replaces any
# stub of its name).
if(TARGET test_gui_platform)
  add_custom_command(TARGET test_gui_platform POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/gui_platform/stubs $<TARGET_FILE_DIR:test_gui_platform>
    VERBATIM)
  qv_gui_real_daemon(test_gui_platform)
  set_tests_properties(test_gui_platform PROPERTIES LABELS integration TIMEOUT ${QV_TEST_TIMEOUT_integration}
    FIXTURES_REQUIRED emulator_tls
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent;QV_PACKAGING_DIR=${PROJECT_SOURCE_DIR}/packaging")
  # The keyring path: a private session bus in a scratch home, on which the test starts the
  # desktop keyring daemon itself; the keyring cases fail where no keyring can be had.
  add_test(NAME test_gui_platform_keyring COMMAND bash ${QV_DESKTOP_SESSION} --bus -- $<TARGET_FILE:test_gui_platform> KeyringTest)
  # No display: the unlock prompt of a locked keyring fails at once instead of waiting on a screen.
  set_tests_properties(test_gui_platform_keyring PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT_unit}
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};QV_KEYRING_RUN=1;DISPLAY=;WAYLAND_DISPLAY=")
endif()

# The daemon's ends once more on Qt's event loop without GLib, which runs a timer that is due at
# the child's end in the same pass as the end itself: the restart a daemon's end plans would then
# come while the start that saw the end still waits in its nested loop.
if(TARGET test_gui_controller)
  add_test(NAME test_gui_controller_unix_loop COMMAND test_gui_controller ControllerRestartTest)
  set_tests_properties(test_gui_controller_unix_loop PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT_unit}
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};QT_NO_GLIB=1"
    FAIL_REGULAR_EXPRESSION "ERROR: AddressSanitizer;ERROR: LeakSanitizer;: runtime error: ")
  # Both runs replace and remove the stand-in daemon beside the program.
  set_tests_properties(test_gui_controller test_gui_controller_unix_loop PROPERTIES RESOURCE_LOCK gui_controller_stub)
endif()

# The application suite plays second instances and state changes in processes of the real
# application class: a small helper program beside the test program.
if(TARGET test_gui_app)
  add_executable(gui_app_helper ${CMAKE_CURRENT_SOURCE_DIR}/gui_app/helper/AppHelper.cpp)
  set_target_properties(gui_app_helper PROPERTIES AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/gui_app)
  target_link_libraries(gui_app_helper PRIVATE qv_gui)
  add_dependencies(test_gui_app gui_app_helper)
  target_compile_definitions(test_gui_app PRIVATE QV_GUI_APP_HELPER="$<TARGET_FILE:gui_app_helper>")
endif()

# The web-link suite runs the real program as Quovane-Core beside the test program against the
# emulator, and reads links and parameter lines with the daemon's own code.
if(TARGET test_gui_weblink)
  target_sources(test_gui_weblink PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/common/EmulatorFixture.cpp)
  target_link_libraries(test_gui_weblink PRIVATE qv_cli Boost::filesystem fmt::fmt nlohmann_json::nlohmann_json)
  add_dependencies(test_gui_weblink quovane)
  add_custom_command(TARGET test_gui_weblink POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:test_gui_weblink>/Quovane-Core
    COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:quovane> $<TARGET_FILE_DIR:test_gui_weblink>/Quovane-Core
    VERBATIM)
  set_tests_properties(test_gui_weblink PROPERTIES LABELS integration TIMEOUT ${QV_TEST_TIMEOUT_integration}
    FIXTURES_REQUIRED emulator_tls
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
endif()

# The suite that loads the pages gets them compiled as the program has them, under qrc:/qml/.
if(TARGET test_gui_backends)
  qtquick_compiler_add_resources(qv_gui_backends_qml ${PROJECT_SOURCE_DIR}/gui/qml/qml.qrc)
  target_sources(test_gui_backends PRIVATE ${qv_gui_backends_qml})
  # The pages once more at 200%, on a virtual X screen (Qt's offscreen platform misplaces scaled
  # windows). Leak checks stay with the offscreen run: the X11 libraries keep their caches.
  add_test(NAME test_gui_backends_200 COMMAND bash ${QV_DESKTOP_SESSION} --screen -- $<TARGET_FILE:test_gui_backends> PagesTest)
  set_tests_properties(test_gui_backends_200 PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT_unit}
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};QT_QPA_PLATFORM=xcb;QT_SCALE_FACTOR=2;ASAN_OPTIONS=detect_leaks=0"
    FAIL_REGULAR_EXPRESSION "ERROR: AddressSanitizer;: runtime error: ")
endif()

# The desktop application end to end: the program's application object and start-up on a real
# display (Xvfb) with a private session bus, the real daemon beside the test program and the
# emulator, and the pages compiled in as the program has them. Its own main makes the application
# object, so it is none of the gui_* suites.
file(GLOB desktop_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/integration_desktop/*.cpp)
qtquick_compiler_add_resources(qv_desktop_test_qml ${PROJECT_SOURCE_DIR}/gui/qml/qml.qrc)
add_executable(test_integration_desktop ${desktop_sources} ${qv_desktop_test_qml}
  ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/TestKeyring.cpp)
set_target_properties(test_integration_desktop PROPERTIES AUTOMOC ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/integration_desktop)
target_include_directories(test_integration_desktop PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_CURRENT_SOURCE_DIR}/integration_desktop ${CMAKE_CURRENT_SOURCE_DIR}/gui_common)
target_link_libraries(test_integration_desktop PRIVATE qv_gui Qt5::Test qv_gui_emulator_fixture)
target_compile_definitions(test_integration_desktop PRIVATE QV_DESKTOP_PROGRAM="$<TARGET_FILE:Quovane>")
add_dependencies(test_integration_desktop quovane Quovane)
add_custom_command(TARGET test_integration_desktop POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E rm -f $<TARGET_FILE_DIR:test_integration_desktop>/Quovane-Core
  COMMAND ${CMAKE_COMMAND} -E create_hardlink $<TARGET_FILE:quovane> $<TARGET_FILE_DIR:test_integration_desktop>/Quovane-Core
  VERBATIM)
add_test(NAME test_integration_desktop COMMAND bash ${QV_DESKTOP_SESSION} --screen --bus -- $<TARGET_FILE:test_integration_desktop>)
# Leak checks stay with the unit suites: the X11 and session-bus libraries keep their caches.
# Its home lies in the working folder, outside /tmp, which backups leave out.
set_tests_properties(test_integration_desktop PROPERTIES LABELS "integration;desktop" TIMEOUT 600
  FIXTURES_REQUIRED emulator_tls WORKING_DIRECTORY ${QV_TEST_WORK_DIR}
  ENVIRONMENT "QT_QPA_PLATFORM=xcb;QV_SOURCE_DIR=${PROJECT_SOURCE_DIR};QV_BINARY_DIR=${PROJECT_BINARY_DIR};ASAN_OPTIONS=detect_leaks=0"
  FAIL_REGULAR_EXPRESSION "ERROR: AddressSanitizer;: runtime error: ")

# The desktop client against the real daemon and the emulator.
if(TARGET test_gui_daemon)
  qv_gui_real_daemon(test_gui_daemon)
  set_tests_properties(test_gui_daemon PROPERTIES LABELS integration TIMEOUT ${QV_TEST_TIMEOUT_integration}
    FIXTURES_REQUIRED emulator_tls
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
endif()

# The user's clicks during the start of the real daemon, against the emulator.
if(TARGET test_gui_daemon_start)
  qv_gui_real_daemon(test_gui_daemon_start)
  set_tests_properties(test_gui_daemon_start PROPERTIES LABELS integration TIMEOUT ${QV_TEST_TIMEOUT_integration}
    FIXTURES_REQUIRED emulator_tls
    ENVIRONMENT "${QV_GUI_TEST_ENVIRONMENT};DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent")
endif()

# The program itself and the install step.
add_test(NAME gui_program_starts COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/check-program-starts.sh $<TARGET_FILE:Quovane>)
set_tests_properties(gui_program_starts PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT_unit}
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0")
add_test(NAME install_step COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/gui_common/check-install.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_step PROPERTIES LABELS unit TIMEOUT ${QV_TEST_TIMEOUT_unit})
