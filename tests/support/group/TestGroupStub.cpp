// Stands in for a test compiled into its folder's shared test program, which
// building this target builds; ctest runs that program.
int main()
{
    return 0;
}
