# The keychain layer: the presence cache on the in-memory keychain, and the
# Secret Service implementation against a real gnome-keyring-daemon on a
# private session bus.
tavrel_add_test(keychain_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeychainTest.cpp
  TIMEOUT 180)
