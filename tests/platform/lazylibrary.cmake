# System libraries opened at their first use.
tavrel_add_test(lazy_library_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LazyLibraryTest.cpp)
