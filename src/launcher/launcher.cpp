// Launcher.
