// How the view reaches the request the program works on. The view owns this
// interface; the application object, which creates the request model, hands
// an implementation to the view. The page bindings read and fill the request
// they get from here.
#pragma once

class TCertRequest;

class IRequestSource {
public:
    virtual ~IRequestSource() = default;
    // The current request; null while there is none.
    virtual TCertRequest* CurrentRequest() = 0;
};
