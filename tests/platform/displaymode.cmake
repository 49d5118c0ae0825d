# How Tavrel meets the display, chosen before the application object.
tavrel_add_test(display_mode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/DisplayModeTest.cpp TIMEOUT 60)
