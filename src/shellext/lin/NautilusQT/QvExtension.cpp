// The Nautilus module: its entry points, the provider type QVExtension (file information and
// context menu) and the emblems. Runs on Nautilus's main thread and never waits: a folder report
// only records the folder, and the states arrive later through networkHelper's replies. Each file
// Nautilus asks about holds its folder in the refresh until Nautilus lets the file go.
#include <cstdio>
#include <cstring>

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
// Nautilus declares its module entry points without C linkage for C++; GLib's own headers are
// already included above, so only Nautilus's declarations fall inside this block.
extern "C" {
#include <nautilus-extension.h>
}

#include <QFile>

#include "NautilusQT/Bridge.h"
#include "NautilusQT/NetworkHelper.h"

namespace {

constexpr char FILES_KEY[] = "qv_extension_files";
constexpr char COMMAND_KEY[] = "qv_extension_command";
// The folder a file holds in the refresh, on the file itself: released with the file.
constexpr char HELD_FOLDER_KEY[] = "qv_extension_held_folder";
constexpr char MENU_TIP_NEW[] = "Add this folder to a new backup job";
constexpr char MENU_TIP_EXISTING[] = "Add this folder to an existing backup job";
constexpr char MENU_ICON[] = "Quovane";

GType qvExtensionType = 0;
GType providerTypes[1];

struct QVExtension {
    GObject parent;
};

struct QVExtensionClass {
    GObjectClass parent;
};

// The debug switch as the last folder report or refresh read it: the emblems of a whole folder may
// arrive at once, too many to look at the settings file for each.
bool debugLines = false;

bool debugOn()
{
    return debugLines;
}

// Has Nautilus look at the file under this URI again, when it holds it: a view that shows the
// file asks about it again. False when Nautilus holds no such file.
bool lookAgain(const char* uri)
{
    NautilusFileInfo* file = nautilus_file_info_lookup_for_uri(uri);
    if (!file)
        return false;
    nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(file);
    return true;
}

// A new emblem (nullptr: none) for the file Nautilus shows under this URI, when it shows one:
// Nautilus asks about the file again, and the answer carries the emblem. Only changed emblems come
// here; each one costs Nautilus a new look at the file.
void set_overlays(const char* uri, const char* emblem)
{
    if (debugOn()) {
        std::printf("Back to main C module\nURI: %s \nEmblem: %s \n", uri, emblem ? emblem : "none");
        std::fflush(stdout);
    }
    lookAgain(uri);
}

// The port at each refresh, with the debug switch: the settings file is read again only when the
// desktop application has rewritten it, e.g. for a daemon started on another port.
QString portOfTheSettings()
{
    char* ini = get_ini_path();
    char* port = get_port(ini);
    debugLines = isDebug(ini) == 1;
    const QString text = QString::fromUtf8(port);
    g_free(port);
    g_free(ini);
    return text;
}

void releaseHeldFolder(gpointer folder)
{
    release_overlays_forParent(static_cast<const char*>(folder));
    g_free(folder);
}

// The file holds its folder (taking the string) until Nautilus finalises it; a file that moved
// to another folder holds the new one and lets the old one go.
void holdFolderOf(NautilusFileInfo* file, char* folder, const char* port)
{
    const auto* held = static_cast<const char*>(g_object_get_data(G_OBJECT(file), HELD_FOLDER_KEY));
    if (held && std::strcmp(held, folder) == 0) {
        networkHelper::GetInstance()->setPortNumber(QString::fromUtf8(port));
        g_free(folder);
        return;
    }
    get_overlays_forParent(folder, port);
    g_object_set_data_full(G_OBJECT(file), HELD_FOLDER_KEY, folder, releaseHeldFolder);
}

// The local path of a file URI, decoded once; nullptr for other schemes.
char* localPathOf(NautilusFileInfo* file)
{
    GFile* location = nautilus_file_info_get_location(file);
    char* path = location ? g_file_get_path(location) : nullptr;
    if (location)
        g_object_unref(location);
    return path;
}

NautilusOperationResult qv_extension_update_file_info(NautilusInfoProvider* provider, NautilusFileInfo* file,
                                                      GClosure* update_complete,
                                                      NautilusOperationHandle** handle)
{
    GFile* parent = nautilus_file_info_get_parent_location(file);
    if (!parent)
        return NAUTILUS_OPERATION_COMPLETE;
    char* folder = g_file_get_path(parent);
    g_object_unref(parent);
    if (!folder)
        return NAUTILUS_OPERATION_COMPLETE;
    char* ini = get_ini_path();
    char* port = get_port(ini);
    debugLines = isDebug(ini) == 1;
    networkHelper* helper = networkHelper::GetInstance();
    helper->setEmblemSink(set_overlays);
    helper->setPortSource(portOfTheSettings);
    helper->setProbe(lookAgain);
    holdFolderOf(file, folder, port);
    g_free(port);
    g_free(ini);
    if (char* path = localPathOf(file)) {
        const QString decoded = QFile::decodeName(path);
        const char* emblem = helper->knownEmblem(decoded);
        helper->fileAsked(decoded, nautilus_file_info_is_directory(file));
        // Nautilus drops the emblems of a file it asks about again: the known one goes back on.
        if (emblem) {
            nautilus_file_info_add_emblem(file, emblem);
            if (debugOn()) {
                std::printf("Emblem on: %s %s\n", path, emblem);
                std::fflush(stdout);
            }
        }
        g_free(path);
    }
    return NAUTILUS_OPERATION_COMPLETE;
}

void menuActivated(NautilusMenuItem* item, gpointer provider)
{
    const char* command = static_cast<const char*>(g_object_get_data(G_OBJECT(item), COMMAND_KEY));
    std::printf(std::strcmp(command, "createBackup") == 0 ? "\n Create backup menu clicked\n"
                                                          : "\n Add to backup menu clicked\n");
    GList* paths = nullptr;
    for (GList* file = static_cast<GList*>(g_object_get_data(G_OBJECT(item), FILES_KEY)); file;
         file = file->next)
        if (char* path = localPathOf(NAUTILUS_FILE_INFO(file->data)))
            paths = g_list_append(paths, path);
    char* ini = get_ini_path();
    char* port = get_port(ini);
    run_menu_command(paths, port, command);
    g_free(port);
    g_free(ini);
    g_list_free_full(paths, g_free);
    std::fflush(stdout);
}

NautilusMenuItem* commandItem(const char* name, const char* label, const char* command, GList* files,
                              NautilusMenuProvider* provider)
{
    NautilusMenuItem* item = nautilus_menu_item_new(name, label, label, MENU_ICON);
    g_object_set_data_full(G_OBJECT(item), FILES_KEY, nautilus_file_info_list_copy(files),
                           reinterpret_cast<GDestroyNotify>(nautilus_file_info_list_free));
    g_object_set_data(G_OBJECT(item), COMMAND_KEY, const_cast<char*>(command));
    g_signal_connect(item, "activate", G_CALLBACK(menuActivated), provider);
    return item;
}

GList* qv_extension_get_file_items(NautilusMenuProvider* provider, GList* files)
{
    if (!files)
        return nullptr;
    NautilusMenuItem* top = nautilus_menu_item_new(
        "QVExtension::do_stuff", "Quovane", "Do important qv-related stuff to the selected files", MENU_ICON);
    NautilusMenu* submenu = nautilus_menu_new();
    NautilusMenuItem* create =
        commandItem("QVExtension::createBackupItem", MENU_TIP_NEW, "createBackup", files, provider);
    NautilusMenuItem* add =
        commandItem("QVExtension::addToBackupItem", MENU_TIP_EXISTING, "addToBackup", files, provider);
    nautilus_menu_append_item(submenu, create);
    nautilus_menu_append_item(submenu, add);
    g_object_unref(create);
    g_object_unref(add);
    nautilus_menu_item_set_submenu(top, submenu);
    return g_list_append(nullptr, top);
}

void infoProviderInit(gpointer iface, gpointer)
{
    static_cast<NautilusInfoProviderInterface*>(iface)->update_file_info = qv_extension_update_file_info;
}

void menuProviderInit(gpointer iface, gpointer)
{
    static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = qv_extension_get_file_items;
}

void registerType(GTypeModule* module)
{
    const GTypeInfo info = {sizeof(QVExtensionClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                            sizeof(QVExtension),      0,       nullptr, nullptr};
    qvExtensionType = g_type_module_register_type(module, G_TYPE_OBJECT, "QVExtension", &info, GTypeFlags(0));
    const GInterfaceInfo infoProvider = {infoProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, qvExtensionType, NAUTILUS_TYPE_INFO_PROVIDER, &infoProvider);
    const GInterfaceInfo menuProvider = {menuProviderInit, nullptr, nullptr};
    g_type_module_add_interface(module, qvExtensionType, NAUTILUS_TYPE_MENU_PROVIDER, &menuProvider);
}

} // namespace

extern "C" {

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module)
{
    registerType(module);
    providerTypes[0] = qvExtensionType;
    char* ini = get_ini_path();
    char* port = get_port(ini);
    std::printf("Nautilus module initialized...\n");
    std::printf("On port: %s \n", port);
    if (isDebug(ini) == 1)
        std::printf("In debug mode...\n");
    std::fflush(stdout);
    g_free(port);
    g_free(ini);
}

G_MODULE_EXPORT void nautilus_module_shutdown(void)
{
    std::printf("Nautilus module shutdowned...\n");
    std::fflush(stdout);
}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types)
{
    *types = providerTypes;
    *num_types = G_N_ELEMENTS(providerTypes);
}

} // extern "C"
