# Writes OUT, a header with the project version (VERSION) and, when SOURCE_DIR
# is a git checkout, its `git describe` text. Run at every build; the header is
# rewritten only when its text changes, so nothing rebuilds needlessly.
set(revision "")
find_program(GIT git)
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --always --dirty --tags
    OUTPUT_VARIABLE revision
    RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(revision "")
  endif()
endif()
set(text "#define ZYRD_VERSION_NUMBER \"${VERSION}\"\n#define ZYRD_GIT_REVISION \"${revision}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
