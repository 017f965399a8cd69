// Application host: servers, process roles and start-up.
