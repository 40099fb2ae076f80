#include "../linux/service_supervisor.hpp"

int main(int argc, char** argv) {
    return platform::service_supervisor_main(argc, argv);
}
