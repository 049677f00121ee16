// The agent's request protocol: method and query string, client certificate,
// access key, response header, transaction, action. Throws on every failure
// except a refused access key, which is answered with 401 here.
#pragma once

class Request;

void handleRequest(Request& request);
