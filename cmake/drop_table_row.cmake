# Writes a copy of a source file without one row of a table, for the tests that show a table's
# guard failing the build when a row is missing. The row runs from its "{<PREFIX><ROW>," to the
# first "}," that ends a line.
#
# cmake -DFROM=<source> -DTO=<copy> -DPREFIX=<the enumerators' prefix, e.g. K::> -DROW=<enumerator>
#       -P cmake/drop_table_row.cmake

foreach(var FROM TO PREFIX ROW)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
file(READ ${FROM} text)
string(FIND "${text}" "{${PREFIX}${ROW}," start)
# A copy that still held the row would compile and make the guard look broken.
if(start EQUAL -1)
  message(FATAL_ERROR "${FROM} has no row {${PREFIX}${ROW}, ...}")
endif()
string(SUBSTRING "${text}" 0 ${start} head)
string(REGEX REPLACE "[ \t]+$" "" head "${head}")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "},\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${FROM}: the row {${PREFIX}${ROW}, ...} has no end")
endif()
math(EXPR end "${end} + 3")
string(SUBSTRING "${rest}" ${end} -1 tail)
file(WRITE ${TO} "${head}${tail}")
