# Removes every file listed in an install manifest (DESTDIR respected).
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to remove: ${MANIFEST} does not exist (run the install first)")
endif()
# Without ENCODING, file(STRINGS) keeps only ASCII runs and would cut names
# such as "Gửi tới Wayfern" apart.
file(STRINGS "${MANIFEST}" files ENCODING UTF-8)
foreach(f IN LISTS files)
  set(path "$ENV{DESTDIR}${f}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
