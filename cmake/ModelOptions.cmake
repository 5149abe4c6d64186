# The model's constants as cache options, checked, and turned into the compile definitions that
# src/World.h and src/Grid.h take in place of their published values. Included by the top-level
# CMakeLists.txt before project(), so that a refusal comes before any compiler is looked for.
#
# Sets cooperation_model_problem to the one line that says why, for a value the model cannot
# take; else, for src/CMakeLists.txt and tests/CMakeLists.txt:
#   cooperation_model_definitions  the definitions of the constants given, for every target
#   cooperation_seed_definition    COOPERATION_SEED=<seed>U, or empty for the unseeded program
#   cooperation_sweep_seeds        the seeds of the extra programs cooperation-seed-<seed>

# A value the model cannot take ends the checks with the line that says why, which the top-level
# CMakeLists.txt stops on (from there, CMake reports it with nothing around it but its place).
# A macro, so that return() leaves this file.
macro(cooperation_refuse text)
  set(cooperation_model_problem "${text}")
  return()
endmacro()

# The published values, read from the headers, for the help texts and for the checks that involve
# a constant that was not given. A header whose default is not a plain number leaves it unknown,
# and the compiler's static_asserts check what depends on it.
file(READ ${CMAKE_CURRENT_LIST_DIR}/../src/World.h cooperation_world_header)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../src/Grid.h cooperation_grid_header)
foreach(constant RENEWED THRESHOLD DEFECTOR_BONUS GENERATIONS WIDTH HEIGHT)
  set(cooperation_published_${constant} "")
  if("${cooperation_world_header}${cooperation_grid_header}" MATCHES
     "#define COOPERATION_${constant} (-?[0-9]+(\\.[0-9]*)?)F?\n")
    set(cooperation_published_${constant} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(COOPERATION_RENEWED "" CACHE STRING
    "Organisms given fresh genome values each generation (empty: ${cooperation_published_RENEWED}, as src/World.h has it)")
set(COOPERATION_THRESHOLD "" CACHE STRING
    "Genome value above which an organism cooperates, a decimal in [0, 1) (empty: ${cooperation_published_THRESHOLD}, as src/World.h has it)")
set(COOPERATION_DEFECTOR_BONUS "" CACHE STRING
    "What a defector earns beyond a cooperator, a decimal (empty: ${cooperation_published_DEFECTOR_BONUS}, as src/World.h has it)")
set(COOPERATION_GENERATIONS "" CACHE STRING
    "Generations in a run (empty: ${cooperation_published_GENERATIONS}, as src/World.h has it)")
set(COOPERATION_WIDTH "" CACHE STRING "Columns of the grid (empty: ${cooperation_published_WIDTH}, as src/Grid.h has it)")
set(COOPERATION_HEIGHT "" CACHE STRING "Rows of the grid (empty: ${cooperation_published_HEIGHT}, as src/Grid.h has it)")
set(COOPERATION_SEED "" CACHE STRING
    "Seed for libc's generator, 0 to 4294967295 (empty: the program never seeds it, as published; C draws from an unseeded generator as from a seed of 1, so 1 gives the published run)")
set(COOPERATION_SEEDS "" CACHE STRING
    "Also build the program once for each seed in this list, as src/cooperation-seed-<seed> (for sweep.py)")

# A whole number given for option, without its leading zeros (a C++ literal with one would be
# octal), into <option>_number; at most max. A refusal names it as named ("<option> is").
macro(cooperation_whole_number option named given max)
  if(NOT "${given}" MATCHES "^[0-9]+$")
    cooperation_refuse("${named} '${given}': give a whole number (decimal digits only)")
  endif()
  # From the first digit that is not 0 on, or the last 0. A string(REGEX REPLACE) of the
  # leading zeros would try its "^" again where each replacement ends: 01025 would become 125.
  string(REGEX MATCH "[1-9][0-9]*$|0$" ${option}_number "${given}")
  string(LENGTH "${${option}_number}" cooperation_digits)
  if(cooperation_digits GREATER 10 OR ${option}_number GREATER ${max})
    cooperation_refuse("${named} ${${option}_number}: it can be at most ${max}")
  endif()
endmacro()

# A decimal given for option (digits with an optional point and sign, no exponent) as the float
# literal that takes it, into <option>_literal: the compiler rounds it once, straight to float.
# Its sign (- or nothing) into <option>_sign, its whole part without leading zeros into
# <option>_whole, and the digits of its fraction into <option>_fraction.
macro(cooperation_decimal option given)
  if(NOT "${given}" MATCHES "^([+-]?)([0-9]*)(\\.?)([0-9]*)$")
    cooperation_refuse("${option} is '${given}': give a decimal number such as 0.5 or 2 (no exponent)")
  endif()
  if("${CMAKE_MATCH_2}${CMAKE_MATCH_4}" STREQUAL "")
    cooperation_refuse("${option} is '${given}': give a decimal number such as 0.5 or 2 (no exponent)")
  endif()
  string(REPLACE "+" "" ${option}_sign "${CMAKE_MATCH_1}")
  set(${option}_fraction "${CMAKE_MATCH_4}")
  string(REGEX REPLACE "^0+" "" ${option}_whole "${CMAKE_MATCH_2}")
  set(${option}_literal "${${option}_sign}${${option}_whole}.${${option}_fraction}")
  if(${option}_whole STREQUAL "")
    set(${option}_literal "${${option}_sign}0.${${option}_fraction}")
  endif()
  if(${option}_fraction STREQUAL "")
    string(APPEND ${option}_literal 0)
  endif()
  string(APPEND ${option}_literal F)
endmacro()

set(cooperation_model_definitions "")
# The value of each constant that the checks below can go by: the one given, else the published one.
foreach(constant RENEWED THRESHOLD DEFECTOR_BONUS GENERATIONS WIDTH HEIGHT)
  set(cooperation_${constant} "${cooperation_published_${constant}}")
endforeach()

# Each grid side, the generations and the renewed count: whole numbers. The population lives on
# the stack, in the World of main's frame, 12 bytes an organism: 2^19 of them take 6 MiB of the
# 8 MiB that Linux gives a process by default.
set(cooperation_largest_population 524288)
foreach(constant WIDTH HEIGHT GENERATIONS RENEWED)
  if(NOT COOPERATION_${constant} STREQUAL "")
    cooperation_whole_number(COOPERATION_${constant} "COOPERATION_${constant} is" "${COOPERATION_${constant}}" 2147483647)
    set(cooperation_${constant} "${COOPERATION_${constant}_number}")
    list(APPEND cooperation_model_definitions "COOPERATION_${constant}=${COOPERATION_${constant}_number}")
  endif()
endforeach()
if(COOPERATION_WIDTH_number STREQUAL "0")
  cooperation_refuse("COOPERATION_WIDTH is 0: the grid needs at least one column")
endif()
if(COOPERATION_HEIGHT_number STREQUAL "0")
  cooperation_refuse("COOPERATION_HEIGHT is 0: the grid needs at least one row")
endif()
if(COOPERATION_GENERATIONS_number STREQUAL "0")
  cooperation_refuse("COOPERATION_GENERATIONS is 0: a run needs at least one generation")
endif()
if(COOPERATION_RENEWED_number STREQUAL "0")
  cooperation_refuse("COOPERATION_RENEWED is 0: at least one organism must be renewed each generation")
endif()
if(NOT cooperation_WIDTH STREQUAL "" AND NOT cooperation_HEIGHT STREQUAL "")
  math(EXPR cooperation_population "${cooperation_WIDTH} * ${cooperation_HEIGHT}")
  if(cooperation_population GREATER cooperation_largest_population)
    cooperation_refuse("COOPERATION_WIDTH x COOPERATION_HEIGHT is ${cooperation_WIDTH} x ${cooperation_HEIGHT} = ${cooperation_population} organisms: at most ${cooperation_largest_population} fit on a process's stack, where the program keeps them")
  endif()
  if(NOT cooperation_RENEWED STREQUAL "" AND cooperation_RENEWED GREATER cooperation_population)
    cooperation_refuse("COOPERATION_RENEWED is ${cooperation_RENEWED}: more than the population of ${cooperation_population} (${cooperation_WIDTH} x ${cooperation_HEIGHT})")
  endif()
endif()

# The threshold: in [0, 1) as the program's float holds it. Decimals from 1 - 2^-25 up round to
# the float 1, which no genome value exceeds.
if(NOT COOPERATION_THRESHOLD STREQUAL "")
  cooperation_decimal(COOPERATION_THRESHOLD "${COOPERATION_THRESHOLD}")
  if(COOPERATION_THRESHOLD_sign STREQUAL "-" OR NOT COOPERATION_THRESHOLD_whole STREQUAL "")
    cooperation_refuse("COOPERATION_THRESHOLD is ${COOPERATION_THRESHOLD}: the threshold must lie in [0, 1), as genome values do")
  endif()
  set(nearest_one 9999999701976776123046875) # the digits of 1 - 2^-25 after the point
  string(LENGTH "${COOPERATION_THRESHOLD_fraction}" fraction_digits)
  string(LENGTH "${nearest_one}" limit)
  set(digits "${COOPERATION_THRESHOLD_fraction}")
  if(fraction_digits LESS limit)
    math(EXPR padding "${limit} - ${fraction_digits}")
    string(REPEAT 0 ${padding} zeros)
    string(APPEND digits "${zeros}")
  elseif(fraction_digits GREATER limit)
    math(EXPR padding "${fraction_digits} - ${limit}")
    string(REPEAT 0 ${padding} zeros)
    string(APPEND nearest_one "${zeros}")
  endif()
  if(digits STRGREATER_EQUAL nearest_one)
    cooperation_refuse("COOPERATION_THRESHOLD is ${COOPERATION_THRESHOLD}: as the program's float holds it that is 1, and the threshold must lie below 1")
  endif()
  list(APPEND cooperation_model_definitions "COOPERATION_THRESHOLD=${COOPERATION_THRESHOLD_literal}")
endif()

# The bonus: any decimal a float holds. From the midpoint between the largest float and 2^128 up,
# a decimal rounds to infinity.
if(NOT COOPERATION_DEFECTOR_BONUS STREQUAL "")
  cooperation_decimal(COOPERATION_DEFECTOR_BONUS "${COOPERATION_DEFECTOR_BONUS}")
  string(LENGTH "${COOPERATION_DEFECTOR_BONUS_whole}" digits)
  if(digits GREATER 39 OR (digits EQUAL 39 AND COOPERATION_DEFECTOR_BONUS_whole STRGREATER_EQUAL
                                                "340282356779733661637539395458142568448"))
    cooperation_refuse("COOPERATION_DEFECTOR_BONUS is ${COOPERATION_DEFECTOR_BONUS}: beyond the largest float, about 3.4e38")
  endif()
  list(APPEND cooperation_model_definitions "COOPERATION_DEFECTOR_BONUS=${COOPERATION_DEFECTOR_BONUS_literal}")
endif()

# The seeds: what libc's srand takes, an unsigned 32-bit integer.
set(cooperation_seed_definition "")
if(NOT COOPERATION_SEED STREQUAL "")
  cooperation_whole_number(COOPERATION_SEED "COOPERATION_SEED is" "${COOPERATION_SEED}" 4294967295)
  set(cooperation_seed_definition "COOPERATION_SEED=${COOPERATION_SEED_number}U")
endif()
set(cooperation_sweep_seeds "")
foreach(seed IN LISTS COOPERATION_SEEDS)
  cooperation_whole_number(COOPERATION_SEEDS "COOPERATION_SEEDS holds" "${seed}" 4294967295)
  list(APPEND cooperation_sweep_seeds "${COOPERATION_SEEDS_number}")
endforeach()
list(REMOVE_DUPLICATES cooperation_sweep_seeds)
