// The timer facility: to be written.
