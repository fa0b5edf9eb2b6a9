# Hands out a session in a Cookie header for the client to keep.
printf 'Cookie: sid=42; lang=en\r\nContent-Type: text/plain\r\n\r\nhere\n'
