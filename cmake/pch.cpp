// The one source file of a precompiled-header target: it compiles the
// target's header, which every user of that header then reuses.
