// Included into every source of the parent project, the library's among
// them: a warning that must stay a warning there.
#warning "a warning in a subproject's build"
