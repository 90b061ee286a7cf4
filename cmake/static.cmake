# SPDX-License-Identifier: Apache-2.0
# A self-contained executable: libstdc++, libgcc, libyaml, libxxhash and the C library
# linked in, so that it runs with nothing beside it but the kernel, find and cat. It is a static
# PIE, so that its addresses still change from run to run. Included before the
# libraries are looked up, so that their archives are found instead of their shared
# objects.
option(CRS_STATIC "Link the executable fully statically" OFF)

if(CRS_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  add_link_options(-static-pie)
  # The C library warns at link time about the functions that would need its shared
  # objects at run time (the user database, the resolver); the tool calls none, and a
  # warning-clean link keeps it so.
  if(CRS_WARNINGS_AS_ERRORS)
    add_link_options(LINKER:--fatal-warnings)
  endif()
endif()
