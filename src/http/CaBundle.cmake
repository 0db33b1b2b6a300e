# The built-in trust store: Debian's CA bundle, embedded into qv_http at build time.
set(QV_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH "CA bundle embedded as the built-in trust store")
set(qv_ca_source ${CMAKE_CURRENT_BINARY_DIR}/generated/CaBundle.cpp)
add_custom_command(OUTPUT ${qv_ca_source}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QV_CA_BUNDLE} -DOUTPUT=${qv_ca_source} -P ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake
  DEPENDS ${QV_CA_BUNDLE} ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake
  COMMENT "Embedding the CA bundle ${QV_CA_BUNDLE}")
qv_library_sources(qv_http ${qv_ca_source})
