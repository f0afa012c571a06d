# Makes the program's icon file at build time (cmake -P):
#   -DLOGO=<svg or empty> -DWORK=<folder> -DOUTPUT=<ico> -DRSVG=<rsvg-convert> -DICOTOOL=<icotool>
# The icon is a square tile in the dark theme's canvas colour with the application's logo
# contained and centred in the primary text colour (the logo draws in currentColor, which a
# picture of its own would take as black). Nine 32-bit sizes, 16 to 256 pixels.
set(canvas "#0B1418")
set(text "#F4F8FA")
set(sizes 16 20 24 32 40 48 64 128 256)

file(MAKE_DIRECTORY "${WORK}")
set(picture "")
if(LOGO)
  file(READ "${LOGO}" logo)
  string(REPLACE "currentColor" "${text}" logo "${logo}")
  file(WRITE "${WORK}/logo.svg" "${logo}")
  set(picture "  <image href=\"logo.svg\" x=\"24\" y=\"24\" width=\"208\" height=\"208\" preserveAspectRatio=\"xMidYMid meet\"/>\n")
endif()
file(WRITE "${WORK}/icon.svg"
  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n"
  "  <rect width=\"256\" height=\"256\" rx=\"48\" fill=\"${canvas}\"/>\n"
  "${picture}"
  "</svg>\n")

set(pictures "")
foreach(size IN LISTS sizes)
  set(png "${WORK}/icon-${size}.png")
  execute_process(COMMAND "${RSVG}" -w ${size} -h ${size} -f png -o "${png}" "${WORK}/icon.svg"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "rsvg-convert failed for ${size} px")
  endif()
  list(APPEND pictures "${png}")
endforeach()
execute_process(COMMAND "${ICOTOOL}" -c -o "${OUTPUT}" ${pictures} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "icotool could not make ${OUTPUT}")
endif()
