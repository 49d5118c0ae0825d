# Calls requested several times in a turn of the event loop.
tavrel_add_test(coalesced_call_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoalescedCallTest.cpp)
