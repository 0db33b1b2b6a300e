# The desktop application and the file-manager plugins: Qt 5.15 from Debian 12 packages
# (scripts/setup). Targets that need moc or rcc switch AUTOMOC/AUTORCC on themselves, so the
# daemon's targets get no autogen steps.
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network Gui Widgets Qml Quick QuickCompiler Svg Xml DBus Test)
find_package(Qt5Keychain REQUIRED)
