# The session tests run the wts tool.
add_dependencies(win32_tests wts)
