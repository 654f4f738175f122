# The release date of the project's version, from its heading in CHANGELOG.md
# ("## [1.2.3] - YYYY-MM-DD"), so that the version number, set once in project(),
# cannot reach the manual pages or a package without a CHANGELOG entry.
# Sets TIDYFAT_RELEASE_DATE (YYYY-MM-DD) and TIDYFAT_RELEASE_DATE_RFC2822, the form
# a Debian changelog wants.

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")

string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
file(STRINGS "${PROJECT_SOURCE_DIR}/CHANGELOG.md" release_heading
     REGEX "^## \\[${version_pattern}\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
if(NOT release_heading)
  message(FATAL_ERROR "CHANGELOG.md has no heading \"## [${PROJECT_VERSION}] - YYYY-MM-DD\" "
                      "for the version in project(): add the release there first")
endif()
string(REGEX MATCH "[0-9]+-[0-9]+-[0-9]+$" TIDYFAT_RELEASE_DATE "${release_heading}")

# Days since 1970-01-01 of the civil date (Howard Hinnant's days_from_civil), then
# string(TIMESTAMP) of that instant through SOURCE_DATE_EPOCH, which gives the
# weekday and month names.
string(REGEX MATCHALL "[0-9]+" date_parts "${TIDYFAT_RELEASE_DATE}")
list(GET date_parts 0 year)
list(GET date_parts 1 month)
list(GET date_parts 2 day)
math(EXPR month "${month} + 0")  # drop a leading zero
math(EXPR day "${day} + 0")
if(month LESS_EQUAL 2)
  math(EXPR year "${year} - 1")
  math(EXPR month_from_march "${month} + 9")
else()
  math(EXPR month_from_march "${month} - 3")
endif()
math(EXPR era "${year} / 400")
math(EXPR year_of_era "${year} - ${era} * 400")
math(EXPR day_of_year "(153 * ${month_from_march} + 2) / 5 + ${day} - 1")
math(EXPR day_of_era
     "${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year}")
math(EXPR release_epoch "(${era} * 146097 + ${day_of_era} - 719468) * 86400")

set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${release_epoch}")
string(TIMESTAMP TIDYFAT_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP release_date_check "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
if(NOT release_date_check STREQUAL TIDYFAT_RELEASE_DATE)
  message(FATAL_ERROR "CHANGELOG.md: ${TIDYFAT_RELEASE_DATE} is no calendar date")
endif()
