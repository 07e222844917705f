# Writes the program's version, from git, into OUT_DIR: parlin_version.h (from TEMPLATE) and
# version.txt. Run at every build (cmake -P), rewriting a file only when its text changes.
# The version is `git describe` of the last v* tag ("1.2.0-5-gCOMMIT" five commits after
# v1.2.0) and, before the first tag, "0.0.0-COUNT-gCOMMIT"; "-dirty" when tracked files differ
# from the commit. PARLIN_VERSION, when given, takes the place of git's (a tree without git).
find_package(Git QUIET)
set(commit "")
if(PARLIN_VERSION)
  set(version "${PARLIN_VERSION}")
elseif(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --dirty --abbrev=12
                  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE described)
  if(NOT described EQUAL 0)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE count
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --abbrev=12
                    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE short
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(version "0.0.0-${count}-g${short}")
  endif()
  string(REGEX REPLACE "^v" "" version "${version}")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  set(version "0.0.0-unknown")
endif()

# The four numbers Windows shows: the tag's three and the commits since it.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-([0-9]+)-g)?" _ "${version}")
set(PARLIN_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
if(CMAKE_MATCH_5)
  set(PARLIN_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_5}")
endif()
if(NOT commit)
  set(commit "unknown")
endif()
set(PARLIN_VERSION_TEXT "${version}")
set(PARLIN_COMMIT "${commit}")
configure_file("${TEMPLATE}" "${OUT_DIR}/parlin_version.h" @ONLY)
file(CONFIGURE OUTPUT "${OUT_DIR}/version.txt" CONTENT "${version}\n")
