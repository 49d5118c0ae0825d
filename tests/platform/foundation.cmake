# The platform base: Unicode helpers, atomic files, preferences, cancellation.
tavrel_add_test(text_units_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextUnitsTest.cpp)
tavrel_add_test(atomic_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/AtomicFileTest.cpp)
tavrel_add_test(preferences_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PreferencesTest.cpp)
tavrel_add_test(cancellation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CancellationTest.cpp)
