# Start-up code of the shipped executable laid out in one run.
#
# A process maps its code from the page cache in 64 KiB windows around each page it touches, so
# start-up code spread over the whole text leaves most of the text resident for good. Release
# builds with GCC put each function in a section of its own and link the executable with gold,
# which places the functions named in cmake/startup-order.txt first, in that order (a name the
# build no longer has is skipped; a function missing from the list only lands in the cold part).
#
# VELMORA_PROFILE_STARTUP builds an executable that records the functions it enters; the
# script scripts/startup-order uses it to write the list again.
option(VELMORA_PROFILE_STARTUP "Record the functions the executable enters (writes cmake/startup-order.txt)" OFF)
set(VELMORA_STARTUP_ORDER_FILE ${CMAKE_SOURCE_DIR}/cmake/startup-order.txt)
set(VELMORA_STARTUP_ORDER OFF)
if(VELMORA_PROFILE_STARTUP)
  add_compile_options(-finstrument-functions -ffunction-sections)
elseif(CMAKE_BUILD_TYPE STREQUAL "Release" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT VELMORA_SHARED_LIBS
       AND NOT VELMORA_SANITIZE AND NOT VELMORA_FUZZ AND EXISTS ${VELMORA_STARTUP_ORDER_FILE})
  find_program(VELMORA_GOLD ld.gold)
  if(VELMORA_GOLD)
    add_compile_options(-ffunction-sections)
    set(VELMORA_STARTUP_ORDER ON)
  endif()
endif()
