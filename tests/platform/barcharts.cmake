# Charts made by their part, or the notice standing in for them, offscreen.
tavrel_add_test(platform_bar_charts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BarChartsTest.cpp UI)
