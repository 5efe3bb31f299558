# brevik_installed_apps owns the InstalledApps key and the 32-bit
# "CommonFilesDir" value.
set(brevik_installed_apps_RESOURCE_LOCK installed_apps)
