# GNOME's custom shortcuts through GSettings, in the key-file settings store,
# which the gsettings tool reads from another process.
tavrel_add_test(gnome_desktop_shortcut_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GnomeDesktopShortcutTest.cpp TIMEOUT 60
  ENVIRONMENT GSETTINGS_BACKEND=keyfile)
# Which global key each kind of session gets.
tavrel_add_test(session_global_hot_key_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionGlobalHotKeyTest.cpp TIMEOUT 60)
