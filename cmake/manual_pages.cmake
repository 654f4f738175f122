# Manual pages: docs/NAME.1 begins with `.TH NAME 1 "DATE" "tidyfat" ...`; the copy
# that is installed carries the release date and "tidyfat VERSION" there, so the
# version lives in project() alone. The copies are made when CMake configures (an edit
# of a page configures again) and compressed as Debian wants them.

find_program(TIDYFAT_GZIP gzip)
mark_as_advanced(TIDYFAT_GZIP)

# Installs docs/<page> (section 1) with the version filled in.
function(tidyfat_install_manual_page page)
  set(source "${PROJECT_SOURCE_DIR}/docs/${page}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  string(REGEX REPLACE "^(\\.TH [^ \n]+ 1) \"[^\"\n]*\" \"tidyfat\""
         "\\1 \"${TIDYFAT_RELEASE_DATE}\" \"tidyfat ${PROJECT_VERSION}\"" configured "${text}")
  if(configured STREQUAL text)
    message(FATAL_ERROR "docs/${page} must begin with: .TH NAME 1 \"DATE\" \"tidyfat\" ...")
  endif()
  set(output "${PROJECT_BINARY_DIR}/man/${page}")
  file(WRITE "${output}" "${configured}")
  if(TIDYFAT_GZIP)
    # -n: no name or time stamp in the header, so the same page gives the same bytes.
    execute_process(COMMAND "${TIDYFAT_GZIP}" -9nc "${output}" OUTPUT_FILE "${output}.gz"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip of ${output} failed: ${status}")
    endif()
    set(output "${output}.gz")
  endif()
  install(FILES "${output}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endfunction()
