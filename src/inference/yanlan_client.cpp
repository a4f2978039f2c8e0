// The inference engine manager.
