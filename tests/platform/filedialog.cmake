# Our file dialogs leave Qt's shared dialog settings as they were.
tavrel_add_test(file_dialog_history_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FileDialogHistoryTest.cpp UI)
