# cmake -DHELP2MAN=... -DVESK=... -DSUBCOMMAND=run|check|procedures|"" -DOUTPUT=PAGE.1
#   -DSEE_ALSO=FILE -P man-page.cmake
# One man page made by help2man from the command's --help (or a sub-command's): its name line is
# the help's first sentence, and a sub-command's page is vesk-SUBCOMMAND, as git names its pages.
if(SUBCOMMAND)
  set(help_option "${SUBCOMMAND} --help")
  set(page vesk-${SUBCOMMAND})
  execute_process(COMMAND ${VESK} ${SUBCOMMAND} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
else()
  set(help_option "--help")
  set(page vesk)
  execute_process(COMMAND ${VESK} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${VESK} ${help_option} failed: ${rc}")
endif()

# "Fix the unsafe pixels of INPUT and write the result to OUTPUT (.png, ...); with many ..."
# gives "fix the unsafe pixels of INPUT and write the result to OUTPUT".
string(REGEX MATCH "^[^\n]*" first_line "${help}")
string(REGEX REPLACE "\\.$" "" name_line "${first_line}")
string(REGEX REPLACE "(\\. |;| \\().*$" "" name_line "${name_line}")
string(SUBSTRING "${name_line}" 0 1 initial)
string(TOLOWER "${initial}" initial)
string(SUBSTRING "${name_line}" 1 -1 rest)

execute_process(
  COMMAND ${HELP2MAN} --no-info --help-option=${help_option} --version-option=--version
          --name=${initial}${rest} --include=${SEE_ALSO} --output=${OUTPUT}.tmp ${VESK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${help_option} failed: ${rc}")
endif()
file(READ ${OUTPUT}.tmp text)
file(REMOVE ${OUTPUT}.tmp)
if(SUBCOMMAND)
  string(TOUPPER ${page} title)
  string(REGEX REPLACE "\n\\.TH VESK " "\n.TH ${title} " text "${text}")
  string(REGEX REPLACE "\n\\.SH NAME\nvesk \\\\- " "\n.SH NAME\n${page} \\\\- " text "${text}")
endif()
file(WRITE ${OUTPUT} "${text}")
