# Synthetic input through the desktop's remote-desktop portal, where the
# desktop lacks it (the real portal is tried in tests/interface).
tavrel_add_test(portal_synthetic_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortalSyntheticInputTest.cpp TIMEOUT 60)
