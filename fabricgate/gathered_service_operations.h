// Where the service operations that a control request's handlers gathered
// go when the request ends: to the service task once the whole request has
// succeeded, nowhere when it failed. The dispatcher ends requests through
// this; the manager, which gathers the operations, implements it.
#pragma once

class GatheredServiceOperations {
public:
    virtual void CommitServiceOperations() noexcept = 0;
    virtual void DiscardServiceOperations() noexcept = 0;

protected:
    ~GatheredServiceOperations() = default;
};
