# Files mapped for reading whole, and cut while mapped.
tavrel_add_test(mapped_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MappedFileTest.cpp)
