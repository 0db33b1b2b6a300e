// Plain functions over Qt that the Nautilus module calls: the desktop settings readers and the
// calls into networkHelper. Main thread only; none of them waits for the daemon.
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

// <home>/.config/Quovane/Quovane.ini (a new string for g_free). The home is the one GLib reports:
// $HOME when set, else the password database's entry of the real user.
char* get_ini_path(void);
// The readers below read the settings file again only when it changed since their last read.
// The qvWebPort text, empty when absent: no daemon port is known (a new string for g_free).
char* get_port(const char* iniPath);
int isDebug(const char* iniPath);
int isOverlaysActivated(const char* iniPath);
int isMenuActivated(const char* iniPath);
void setIsDebug(const char* iniPath);
// A file of the folder (a decoded local path) is shown: the folder is refreshed, on the port
// given, until as many release_overlays_forParent calls have come for it or no view shows it.
void get_overlays_forParent(const char* folder, const char* port);
void release_overlays_forParent(const char* folder);
// Posts {"type": type, "localPaths": paths}; the paths are decoded local paths.
void run_menu_command(GList* paths, const char* port, const char* type);

#ifdef __cplusplus
}
#endif
