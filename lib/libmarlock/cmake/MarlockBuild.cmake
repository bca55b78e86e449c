# SPDX-License-Identifier: BSD-2-Clause
# Build conventions shared by the support library and the tool: an optimised
# build when none is asked for, and the hardening of a Debian package build.
# Everything here is applied PRIVATE to the targets being built, so none of
# it reaches a program that uses them.
include_guard(GLOBAL)
include(CheckPIESupported)
include(CheckCXXCompilerFlag)
check_pie_supported()
# Stack-clash probes and the IBT/SHSTK control-flow protection, where the
# compiler has them (the latter on x86 only).
check_cxx_compiler_flag(-fstack-clash-protection MARLOCK_HAVE_STACK_CLASH)
check_cxx_compiler_flag(-fcf-protection MARLOCK_HAVE_CF_PROTECTION)

# Only the top-level project picks the build type; a project that adds this
# tree keeps its own.
if(PROJECT_IS_TOP_LEVEL AND NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING
      "Build type: Debug, Release, RelWithDebInfo or MinSizeRel" FORCE)
endif()

# Stack protector, stack-clash and control-flow protection, _FORTIFY_SOURCE
# (which needs optimisation, and which the sanitizers do not want; a level
# that the build's own flags set, as a distribution's do, is kept),
# position-independent code, full RELRO with immediate binding.
function(marlock_harden target)
  set(fortify $<AND:$<NOT:$<CONFIG:Debug>>,$<NOT:$<BOOL:${X509TOOL_SANITIZE}>>,$<NOT:$<BOOL:${X509TOOL_FUZZ}>>>)
  if("${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    set(fortify 0)
  endif()
  target_compile_options(${target} PRIVATE -fstack-protector-strong
    $<$<BOOL:${MARLOCK_HAVE_STACK_CLASH}>:-fstack-clash-protection>
    $<$<BOOL:${MARLOCK_HAVE_CF_PROTECTION}>:-fcf-protection>
    $<${fortify}:-U_FORTIFY_SOURCE> $<${fortify}:-D_FORTIFY_SOURCE=2>)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endfunction()
