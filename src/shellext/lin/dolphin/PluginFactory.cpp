// The entry point Dolphin loads from the plugin namespace "dolphin/vcs".
#include <KPluginFactory>

#include "dolphin/FileViewQvPlugin.h"

K_PLUGIN_FACTORY_WITH_JSON(FileViewQvPluginFactory, "fileviewqvplugin.json",
                           registerPlugin<FileViewQvPlugin>();)

#include "PluginFactory.moc"
