// The unit that compiles the precompiled header of its target; it holds nothing else.
