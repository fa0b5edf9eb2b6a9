# 3000 bytes, streamed in two parts so that no Content-Length is known up front.
printf 'Content-Type: text/plain\r\n\r\n'
head -c 1000 /dev/zero | tr '\0' a
sleep 0.1
head -c 2000 /dev/zero | tr '\0' b
