# KIVO_SYSTEM_PYTHON3: the system's python3 (Debian's, /usr/bin/python3, ahead of any other on the
# PATH, such as a version manager's), which runs the Python package's tests and examples and
# decides where its install puts the package. Empty when there is none.
if(NOT KIVO_SYSTEM_PYTHON3)
  find_program(KIVO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
endif()
if(NOT KIVO_SYSTEM_PYTHON3)
  find_program(KIVO_SYSTEM_PYTHON3 python3)
endif()
