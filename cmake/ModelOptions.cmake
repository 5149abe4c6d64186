# The model's constants: the published values from model.json, each replaced by its cache option
# where one is given, checked, and turned into the compile definitions that src/World.h and
# src/Grid.h require. Included by the top-level CMakeLists.txt before project(), so that a
# refusal comes before any compiler is looked for.
#
# Sets cooperation_model_problem to the one line that says why, for a value the model cannot
# take; else, for src/CMakeLists.txt and tests/CMakeLists.txt:
#   cooperation_model_definitions  the definition of every constant, for every target
#   cooperation_<CONSTANT>         each constant's value in this build, as given or as published

# cooperation/build_rules.py states the same rules, with the same lines, for a sweep, which checks
# a model before it builds anything; tests/model-options.py holds the two to one table of values.
#
# A value the model cannot take ends the checks with the line that says why, which the top-level
# CMakeLists.txt stops on (from there, CMake reports it with nothing around it but its place).
# A macro, so that return() leaves this file.
macro(cooperation_refuse text)
  set(cooperation_model_problem "${text}")
  return()
endmacro()

set(cooperation_constants RENEWED THRESHOLD DEFECTOR_BONUS GENERATIONS WIDTH HEIGHT)
set(cooperation_whole_constants WIDTH HEIGHT GENERATIONS RENEWED)

# The published model. The configure step reads it again when it changes.
set(cooperation_model_file ${CMAKE_CURRENT_LIST_DIR}/../model.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cooperation_model_file})
if(NOT EXISTS ${cooperation_model_file})
  cooperation_refuse("model.json is missing: it holds the published model, beside CMakeLists.txt")
endif()
file(READ ${cooperation_model_file} cooperation_model_json)
string(JSON cooperation_model_keys ERROR_VARIABLE problem LENGTH "${cooperation_model_json}")
if(problem)
  # CMake's parser reports over several lines; the refusal takes one.
  string(REGEX REPLACE "[ \n]+" " " problem "${problem}")
  string(STRIP "${problem}" problem)
  cooperation_refuse("model.json is not the model's JSON object: ${problem}")
endif()
foreach(constant IN LISTS cooperation_constants)
  string(TOLOWER ${constant} key)
  string(JSON cooperation_published_${constant} ERROR_VARIABLE problem GET "${cooperation_model_json}" ${key})
  if(problem)
    cooperation_refuse("model.json gives no \"${key}\"")
  endif()
  string(JSON kind TYPE "${cooperation_model_json}" ${key})
  if(constant IN_LIST cooperation_whole_constants)
    set(wanted NUMBER)
  else()
    set(wanted STRING)
  endif()
  if(NOT kind STREQUAL wanted)
    cooperation_refuse("model.json's \"${key}\" is a JSON ${kind}: give a whole number, or a decimal in quotes for the threshold and the bonus")
  endif()
endforeach()

set(COOPERATION_RENEWED "" CACHE STRING
    "Organisms given fresh genome values each generation (empty: ${cooperation_published_RENEWED}, as model.json has it)")
set(COOPERATION_THRESHOLD "" CACHE STRING
    "Genome value above which an organism cooperates, a decimal in [0, 1) (empty: ${cooperation_published_THRESHOLD}, as model.json has it)")
set(COOPERATION_DEFECTOR_BONUS "" CACHE STRING
    "What a defector earns beyond a cooperator, a decimal (empty: ${cooperation_published_DEFECTOR_BONUS}, as model.json has it)")
set(COOPERATION_GENERATIONS "" CACHE STRING
    "Generations in a run (empty: ${cooperation_published_GENERATIONS}, as model.json has it)")
set(COOPERATION_WIDTH "" CACHE STRING "Columns of the grid (empty: ${cooperation_published_WIDTH}, as model.json has it)")
set(COOPERATION_HEIGHT "" CACHE STRING "Rows of the grid (empty: ${cooperation_published_HEIGHT}, as model.json has it)")

# The seed is the program's --seed, never a build option: a folder whose cache holds one would
# otherwise build the unseeded program without a word.
foreach(retired COOPERATION_SEED COOPERATION_SEEDS)
  if(NOT "${${retired}}" STREQUAL "")
    cooperation_refuse("${retired} is no build option any more: give the program --seed N when it runs (clear it here with -U ${retired})")
  endif()
endforeach()

# Each constant's value, the option's where one is given, and how a refusal names where it came from.
foreach(constant IN LISTS cooperation_constants)
  if(NOT COOPERATION_${constant} STREQUAL "")
    set(cooperation_given_${constant} "${COOPERATION_${constant}}")
    set(cooperation_named_${constant} "COOPERATION_${constant}")
  else()
    string(TOLOWER ${constant} key)
    set(cooperation_given_${constant} "${cooperation_published_${constant}}")
    set(cooperation_named_${constant} "model.json's ${key}")
  endif()
endforeach()

# A whole number given for a constant, without its leading zeros (a C++ literal with one would be
# octal), into cooperation_<constant>; at most max.
macro(cooperation_whole_number constant max)
  set(given "${cooperation_given_${constant}}")
  set(named "${cooperation_named_${constant}}")
  if(NOT "${given}" MATCHES "^[0-9]+$")
    cooperation_refuse("${named} is '${given}': give a whole number (decimal digits only)")
  endif()
  # From the first digit that is not 0 on, or the last 0. A string(REGEX REPLACE) of the
  # leading zeros would try its "^" again where each replacement ends: 01025 would become 125.
  string(REGEX MATCH "[1-9][0-9]*$|0$" cooperation_${constant} "${given}")
  string(LENGTH "${cooperation_${constant}}" cooperation_digits)
  if(cooperation_digits GREATER 10 OR cooperation_${constant} GREATER ${max})
    cooperation_refuse("${named} is ${cooperation_${constant}}: it can be at most ${max}")
  endif()
endmacro()

# A decimal given for a constant (digits with an optional point and sign, no exponent) as the
# float literal that takes it, into cooperation_<constant>_literal: the compiler rounds it once,
# straight to float. Its sign (- or nothing) into cooperation_<constant>_sign, its whole part
# without leading zeros into cooperation_<constant>_whole, and the digits of its fraction into
# cooperation_<constant>_fraction.
macro(cooperation_decimal constant)
  set(given "${cooperation_given_${constant}}")
  set(named "${cooperation_named_${constant}}")
  set(prefix cooperation_${constant})
  if(NOT "${given}" MATCHES "^([+-]?)([0-9]*)(\\.?)([0-9]*)$")
    cooperation_refuse("${named} is '${given}': give a decimal number such as 0.5 or 2 (no exponent)")
  endif()
  if("${CMAKE_MATCH_2}${CMAKE_MATCH_4}" STREQUAL "")
    cooperation_refuse("${named} is '${given}': give a decimal number such as 0.5 or 2 (no exponent)")
  endif()
  string(REPLACE "+" "" ${prefix}_sign "${CMAKE_MATCH_1}")
  set(${prefix}_fraction "${CMAKE_MATCH_4}")
  string(REGEX REPLACE "^0+" "" ${prefix}_whole "${CMAKE_MATCH_2}")
  set(${prefix}_literal "${${prefix}_sign}${${prefix}_whole}.${${prefix}_fraction}")
  if(${prefix}_whole STREQUAL "")
    set(${prefix}_literal "${${prefix}_sign}0.${${prefix}_fraction}")
  endif()
  if(${prefix}_fraction STREQUAL "")
    string(APPEND ${prefix}_literal 0)
  endif()
  string(APPEND ${prefix}_literal F)
  set(cooperation_${constant} "${given}")
endmacro()

# Each grid side, the generations and the renewed count: whole numbers. The population lives on
# the stack, in the World of main's frame, so model.json also gives the largest it can be.
string(JSON cooperation_largest_population ERROR_VARIABLE problem GET "${cooperation_model_json}" largest_population)
if(problem OR NOT cooperation_largest_population MATCHES "^[1-9][0-9]*$")
  cooperation_refuse("model.json gives no \"largest_population\" as a whole number")
endif()
foreach(constant IN LISTS cooperation_whole_constants)
  cooperation_whole_number(${constant} 2147483647)
endforeach()
if(cooperation_WIDTH STREQUAL "0")
  cooperation_refuse("${cooperation_named_WIDTH} is 0: the grid needs at least one column")
endif()
if(cooperation_HEIGHT STREQUAL "0")
  cooperation_refuse("${cooperation_named_HEIGHT} is 0: the grid needs at least one row")
endif()
if(cooperation_GENERATIONS STREQUAL "0")
  cooperation_refuse("${cooperation_named_GENERATIONS} is 0: a run needs at least one generation")
endif()
if(cooperation_RENEWED STREQUAL "0")
  cooperation_refuse("${cooperation_named_RENEWED} is 0: at least one organism must be renewed each generation")
endif()
math(EXPR cooperation_population "${cooperation_WIDTH} * ${cooperation_HEIGHT}")
if(cooperation_population GREATER cooperation_largest_population)
  cooperation_refuse("${cooperation_named_WIDTH} x ${cooperation_named_HEIGHT} is ${cooperation_WIDTH} x ${cooperation_HEIGHT} = ${cooperation_population} organisms: at most ${cooperation_largest_population} fit on a process's stack, where the program keeps them")
endif()
if(cooperation_RENEWED GREATER cooperation_population)
  cooperation_refuse("${cooperation_named_RENEWED} is ${cooperation_RENEWED}: more than the population of ${cooperation_population} (${cooperation_WIDTH} x ${cooperation_HEIGHT})")
endif()

# The threshold: in [0, 1) as the program's float holds it. Decimals from 1 - 2^-25 up round to
# the float 1, which no genome value exceeds.
cooperation_decimal(THRESHOLD)
if(cooperation_THRESHOLD_sign STREQUAL "-" OR NOT cooperation_THRESHOLD_whole STREQUAL "")
  cooperation_refuse("${cooperation_named_THRESHOLD} is ${cooperation_THRESHOLD}: the threshold must lie in [0, 1), as genome values do")
endif()
set(nearest_one 9999999701976776123046875) # the digits of 1 - 2^-25 after the point
string(LENGTH "${cooperation_THRESHOLD_fraction}" fraction_digits)
string(LENGTH "${nearest_one}" limit)
set(digits "${cooperation_THRESHOLD_fraction}")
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
  cooperation_refuse("${cooperation_named_THRESHOLD} is ${cooperation_THRESHOLD}: as the program's float holds it that is 1, and the threshold must lie below 1")
endif()

# The bonus: any decimal a float holds. From the midpoint between the largest float and 2^128 up,
# a decimal rounds to infinity.
cooperation_decimal(DEFECTOR_BONUS)
string(LENGTH "${cooperation_DEFECTOR_BONUS_whole}" digits)
if(digits GREATER 39 OR (digits EQUAL 39 AND cooperation_DEFECTOR_BONUS_whole STRGREATER_EQUAL
                                              "340282356779733661637539395458142568448"))
  cooperation_refuse("${cooperation_named_DEFECTOR_BONUS} is ${cooperation_DEFECTOR_BONUS}: beyond the largest float, about 3.4e38")
endif()

set(cooperation_model_definitions "")
foreach(constant IN LISTS cooperation_whole_constants)
  list(APPEND cooperation_model_definitions "COOPERATION_${constant}=${cooperation_${constant}}")
endforeach()
list(APPEND cooperation_model_definitions "COOPERATION_THRESHOLD=${cooperation_THRESHOLD_literal}"
     "COOPERATION_DEFECTOR_BONUS=${cooperation_DEFECTOR_BONUS_literal}")
