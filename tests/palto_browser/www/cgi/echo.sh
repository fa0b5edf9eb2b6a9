# Echoes what the request brought: method, query, form type and length, extra headers, body.
printf 'Content-Type: text/plain\r\n\r\n'
echo "method=$REQUEST_METHOD"
echo "query=$QUERY_STRING"
echo "type=$CONTENT_TYPE"
echo "length=$CONTENT_LENGTH"
env | grep '^HTTP_' | grep -v -e '^HTTP_HOST=' -e '^HTTP_ACCEPT' -e '^HTTP_CONTENT' | sort
echo "body=$(head -c "${CONTENT_LENGTH:-0}")"
