# The store's platform layers: the local model's availability and the wake lock.
tavrel_add_test(local_model_availability_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/LocalModelAvailabilityTest.cpp)
tavrel_add_test(wake_lock_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/WakeLockTest.cpp)
