# Removes every file listed in an install manifest (DESTDIR respected), then
# the folders the installs made (NEW_DIRS, when given) once they are empty.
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

if(DEFINED NEW_DIRS AND EXISTS "${NEW_DIRS}")
  file(STRINGS "${NEW_DIRS}" dirs ENCODING UTF-8)
  list(REMOVE_DUPLICATES dirs)
  # Deepest first, so a parent is empty once its children are gone.
  list(SORT dirs)
  list(REVERSE dirs)
  foreach(d IN LISTS dirs)
    set(path "$ENV{DESTDIR}${d}")
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      file(GLOB left "${path}/*" "${path}/.*")
      if(NOT left)
        message(STATUS "Removing ${path}")
        file(REMOVE_RECURSE "${path}")
      endif()
    endif()
  endforeach()
  file(REMOVE "${NEW_DIRS}")
endif()
