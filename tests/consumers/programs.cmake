# SPDX-License-Identifier: BSD-2-Clause
# The consumer programs, run as tests: consumer.c against the shared library
# and against the archive, consumer.cc against the archive. The including
# project has marlock::marlock and marlock::marlock_static, and sets
# consumer_version to the version that mlk/version.h must say.
set(consumers ${CMAKE_CURRENT_LIST_DIR})
enable_testing()

add_executable(consumer_c ${consumers}/consumer.c)
target_link_libraries(consumer_c PRIVATE marlock::marlock)
add_test(NAME consumer_c COMMAND consumer_c ${consumer_version})

add_executable(consumer_c_static ${consumers}/consumer.c)
target_link_libraries(consumer_c_static PRIVATE marlock::marlock_static)
add_test(NAME consumer_c_static COMMAND consumer_c_static ${consumer_version})

add_executable(consumer_cxx ${consumers}/consumer.cc)
target_compile_features(consumer_cxx PRIVATE cxx_std_17)
target_link_libraries(consumer_cxx PRIVATE marlock::marlock_static)
add_test(NAME consumer_cxx COMMAND consumer_cxx)
