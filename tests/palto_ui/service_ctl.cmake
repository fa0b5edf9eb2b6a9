# The tool stand-ins are copied under the platform root as the tools palto starts.
add_dependencies(${test_target} lurvin pushrec)
