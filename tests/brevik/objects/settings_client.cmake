# The settings device of a silo ("\\.\dvSet_<silo>") made present from the
# Linux side: Wine opens "\\.\NAME" through the prefix's dosdevices entry of
# that name in lower case, here a link to /dev/null that lives as long as
# the tests that need it. The helper is looked for in child processes of
# brevik_internal_settings_client, each isolated as its scenario says.
set(settings_device_silo "{5D3E7A41-2C8B-4F19-9E06-7B1A4C2D8E53}")
string(TOLOWER "${BREVIK_WINEPREFIX}/dosdevices/dvset_${settings_device_silo}" settings_device_link)
add_test(NAME brevik.SettingsDevice.MakeLink COMMAND ln -sfn /dev/null ${settings_device_link})
add_test(NAME brevik.SettingsDevice.RemoveLink COMMAND rm -f ${settings_device_link})
set_tests_properties(brevik.SettingsDevice.MakeLink PROPERTIES FIXTURES_SETUP settings_device)
set_tests_properties(brevik.SettingsDevice.RemoveLink PROPERTIES FIXTURES_CLEANUP settings_device)

function(brevik_settings_device name silo expected)
  add_test(NAME brevik.internal.SettingsDevice.${name}
    COMMAND brevik_internal_settings_client --dv-child device ${silo})
  set_tests_properties(brevik.internal.SettingsDevice.${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
endfunction()
brevik_settings_device(OpensThroughTheSilosLink ${settings_device_silo} "isolated=1 present=1")
set_tests_properties(brevik.internal.SettingsDevice.OpensThroughTheSilosLink PROPERTIES FIXTURES_REQUIRED settings_device)
brevik_settings_device(AbsentInAnotherSilo "{5D3E7A41-2C8B-4F19-9E06-7B1A4C2D8E54}" "isolated=1 present=0 error=2\r?\n")
brevik_settings_device(NotLookedForWhenNotIsolated none "isolated=0 present=0")
