# SPDX-License-Identifier: BSD-2-Clause
# The certificate factory (certfactory.{h,cc}) as a library of its own: the
# tests, the bench fixture generator and the fuzz target build their
# certificates with it. Included from the top-level CMakeLists.txt whenever
# one of them is built. It needs OpenSSL and the tool's owning pointers
# (certtool/ossl.h), and no test framework.
add_library(certfactory STATIC ${CMAKE_CURRENT_LIST_DIR}/certfactory.cc)
target_include_directories(certfactory PUBLIC
  ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/certtool)
target_link_libraries(certfactory PUBLIC OpenSSL::Crypto x509tool_options)
