// Placeholder until the launch commands land.
