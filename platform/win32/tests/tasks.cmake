# The task tests run the tasks tool.
add_dependencies(win32_tests tasks)
