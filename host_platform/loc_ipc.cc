// Local IPC on AF_UNIX datagram sockets: to be written.
