# SPDX-License-Identifier: Apache-2.0
# The warnings that every build of the project asks for. They are fatal only on request:
# the test command's builds turn CRS_WARNINGS_AS_ERRORS on, while a user's build with a
# newer compiler that warns about something new still builds.
option(CRS_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_compile_options(-Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow)
if(CRS_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
