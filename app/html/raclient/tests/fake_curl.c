/* A library that takes libcurl's name and has none of its calls: the client
   must refuse it with a clear error, not crash. */
int jex_fake_curl_marker(void)
{
    return 0;
}
