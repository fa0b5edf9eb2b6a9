# The UI-server stand-in draws the browser's screens and presses its keys.
add_dependencies(${test_target} uiserver)
